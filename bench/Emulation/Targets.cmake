# The fused Adam kernel's peer loop gets the device code's processor, vectorisation, and sqrt without
# errno (which keeps a loop scalar and changes no result), as a host loop written for speed would.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/Emulation/FusedAdamHostLoop.cpp PROPERTIES COMPILE_OPTIONS
                            "-O3;-march=x86-64-v3;-fno-math-errno")
# The row-broadcast benchmark's peer loops get the processor and vectorisation too.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/Emulation/RowBroadcastHostLoops.cpp PROPERTIES COMPILE_OPTIONS
                            "-O3;-march=x86-64-v3")
# So do the small fused kernels' peer loops.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/Emulation/SmallKernelHostLoops.cpp PROPERTIES COMPILE_OPTIONS
                            "-O3;-march=x86-64-v3")
