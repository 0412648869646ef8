# Note [Batched host units]
# Most of a host unit's compile time goes to the headers it shares with its neighbours (the standard
# library, the CUDA headers, nlohmann-json, GoogleTest) and to the inline templates every unit
# instantiates again. So the .cpp files of each target are compiled in batches: up to
# VEXA_UNITY_BATCH_SIZE files of one folder are included, in name order, into one generated unit
# (CMake's unity build in GROUP mode). A folder's files share headers most; grouping by folder also
# keeps a new file from reshuffling the batches of other folders. Kernel units (.cu), sources with
# flags of their own and the compiler's pass plugins compile alone, as before.
# Files of one batch share one translation unit, and one anonymous namespace: two of them defining
# the same file-local name (an anonymous-namespace helper, a static function, a using-declaration at
# file scope, a macro left defined) is a redefinition or ambiguity error naming both files. Give the
# helper a name specific to its file; where that would hurt, list the file (or, for a family of files
# that define the same local names by design, its folder) below with the reason, or give it
# SKIP_UNITY_BUILD_INCLUSION in the CMakeLists.txt that adds it. A name can also change meaning
# without an error, when a neighbour's overload is a better match (a test helper template catching
# fewer exceptions than the one the file meant); only a test shows that. Eight files per batch was
# measured: on a folder of 49 files, 35 CPU-s alone, 21 in batches of 4, 17.5 in batches of 8, and
# larger batches meet more shared names. -DVEXA_UNITY_BUILD=OFF compiles every file alone.
# The library's own units take batches of up to VEXA_LIBRARY_UNITY_BATCH_SIZE (16) instead: most of
# their time beside their own code is the headers and inline templates every batch compiles again
# (the JSON library, the tensor, layer and expression headers), about 2 to 4 CPU-s per batch, and
# 16 files per batch left 107 batches of the 144 and took about 9% less CPU time. A folder listed
# in VEXA_UNITY_SMALL_BATCH_FOLDERS keeps batches of VEXA_UNITY_BATCH_SIZE, each with its reason.
# Test and benchmark programs keep batches of 8: their files define more local helpers alike.
option(VEXA_UNITY_BUILD "Compile each folder's .cpp files in batches (Note [Batched host units])" ON)
set(VEXA_UNITY_BATCH_SIZE 8 CACHE STRING "Largest number of .cpp files compiled as one unit")
set(VEXA_LIBRARY_UNITY_BATCH_SIZE 16 CACHE STRING "Largest number of the library's .cpp files compiled as one unit")
set(VEXA_UNITY_SMALL_BATCH_FOLDERS
  # Files that define the same file-local helpers (fail, refuse, isFp8, a Builder alias, launch
  # structs, overloads of the stage-output registration) in batches of 16.
  DeepLearning/Api/Layers/Learning
  DeepLearning/Api/Training
  DeepLearning/Implementation/Data/Sessions
  Utilities/Data/Storage
  Utilities/Expression/CudaSourceEmitter
  Utilities/Expression/FusedEquation
  Utilities/TensorOperations/Ragged)
# Folders and files (relative to the tree) that compile alone, each with its reason.
set(VEXA_UNITY_SEPARATE_FOLDERS
  # One file per optimizer, each with its own State alias and update builders of the same names.
  DeepLearning/Implementation/Layers/Optimizers)
set(VEXA_UNITY_SEPARATE_FILES
  # Inside namespace Vexa these name the implementation's Tensor Tensor, which would hide the public
  # one from the files batched with them.
  DeepLearning/Api/Layers/Activations/GatedLinearUnitExpression.cpp
  DeepLearning/Api/Layers/Learning/AttentionSupport.cpp
  DeepLearning/Api/Layers/Learning/ConvolutionExpressions.cpp
  DeepLearning/Api/Layers/Learning/FullyConnectedExpression.cpp
  DeepLearning/Api/Network/PlacedNetworkParameterHealth.cpp
  # Instantiates the builders that SpatialConvolution.cpp's instantiation of the layer names too.
  DeepLearning/Api/Layers/Learning/SpatialConvolutionBuilder.cpp
  # Tests that bring both the public and the implementation namespace into the file's scope.
  test/ApiCore/ParameterValuesTest.cpp
  test/ApiCore/ParametersTest.cpp
  test/ApiCore/TensorsTest.cpp
  test/ApiLayers/Attention/AttentionImplementationLayerTest.cpp
  test/ApiLayers/Attention/AttentionJsonTest.cpp
  test/ApiLayers/Attention/AttentionPlacedTest.cpp
  test/ApiLayers/Attention/ScaledDotProductAttentionPlacedTest.cpp
  test/Data/DatasetInputBindingsTest.cpp
  test/Training/RunRecords/ScalarTrainingStatsTest.cpp
  test/NetworkArchive/CudaKernelKeysTest.cpp
  # Expect thrownText of test/Support/ThrownText.h, which catches every standard exception; a
  # neighbour's CompiledEquationTestSupport.h brings a template of the same name that catches
  # std::runtime_error only, and overload resolution would pick it.
  test/Expression/DedicatedStageStamping/RaggedSoftmaxGraphTest.cpp
  test/Expression/SparseRowUpdate/SparseRowUpdateValidationTest.cpp
  bench/Loss/LossBenchmarks.cpp)

# Splits the .cpp files among `sources` (paths relative to `source_dir`) into batches of up to
# `batch_size` files (of VEXA_UNITY_BATCH_SIZE in the small-batch folders): a folder of n files is
# split into ceil(n / size) batches of nearly equal size. Sets <prefix>_BATCHES to the batch names
# and <prefix>_<batch> to each batch's files, in name order; the files of no batch (listed to
# compile alone, or alone in their folder) are in no list.
function(vexa_unity_batches prefix source_dir batch_size)
  set(folders)
  foreach(source IN LISTS ARGN)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
    get_filename_component(folder ${path} DIRECTORY)
    # Named by the folder relative to the tree, so that every clone compiles the same units.
    file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${folder})
    file(RELATIVE_PATH file ${CMAKE_SOURCE_DIR} ${path})
    if(folder IN_LIST VEXA_UNITY_SEPARATE_FOLDERS OR file IN_LIST VEXA_UNITY_SEPARATE_FILES)
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${folder}" key)
    set(folder_${key} ${folder})
    list(APPEND folders ${key})
    list(APPEND files_${key} ${source})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(batch_names)
  foreach(key IN LISTS folders)
    list(LENGTH files_${key} count)
    if(count LESS 2)
      continue()
    endif()
    list(SORT files_${key})
    set(size ${batch_size})
    if(folder_${key} IN_LIST VEXA_UNITY_SMALL_BATCH_FOLDERS)
      set(size ${VEXA_UNITY_BATCH_SIZE})
    endif()
    math(EXPR batches "(${count} + ${size} - 1) / ${size}")
    set(index 0)
    foreach(source IN LISTS files_${key})
      math(EXPR batch "${index} * ${batches} / ${count}")
      if(NOT "${key}_${batch}" IN_LIST batch_names)
        list(APPEND batch_names "${key}_${batch}")
        set(batch_${key}_${batch})
      endif()
      list(APPEND batch_${key}_${batch} ${source})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set(${prefix}_BATCHES ${batch_names} PARENT_SCOPE)
  foreach(name IN LISTS batch_names)
    set(${prefix}_${name} ${batch_${name}} PARENT_SCOPE)
  endforeach()
endfunction()

# Gives the .cpp files of one target their batches (vexa_unity_batches), the target's batch size
# being VEXA_LIBRARY_UNITY_BATCH_SIZE for the library and VEXA_UNITY_BATCH_SIZE for the others.
function(vexa_batch_target_sources target)
  set(target_batch_size ${VEXA_UNITY_BATCH_SIZE})
  if(target STREQUAL "Vexa")
    set(target_batch_size ${VEXA_LIBRARY_UNITY_BATCH_SIZE})
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  vexa_unity_batches(unit ${source_dir} ${target_batch_size} ${sources})
  if(NOT unit_BATCHES)
    return()
  endif()
  foreach(batch IN LISTS unit_BATCHES)
    set_source_files_properties(${unit_${batch}} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP "${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A generated unit includes its files by absolute path, so __FILE__ in them (the failed-check
  # macro's file name) would name the clone's folder, and clones would miss each other's compiler
  # cache entries; the prefix map names them from the tree's root instead. The compiler cache
  # leaves the option out of its hash (cmake/Ccache.cmake): all it changes is that text.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=>)
endfunction()

# Every library and program target of the build, found after all folders are read.
function(vexa_batch_all_targets)
  if(NOT VEXA_UNITY_BUILD)
    return()
  endif()
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      # The pass plugins stay as they are: every kernel unit's cache entry follows their bytes (Note
      # [Kernel units follow the plugins]).
      if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|OBJECT_LIBRARY)$"
         OR folder MATCHES "/Platform/Emulated/Compiler$")
        continue()
      endif()
      vexa_batch_target_sources(${target})
    endforeach()
  endwhile()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vexa_batch_all_targets)
