// -*- C++ -*-
// Emulated <cuda/std/__thread/threading_support.h>: libcu++'s polling primitives, which every
// cuda::barrier, cuda::pipeline and atomic wait uses. Inside an emulated kernel the CUDA threads of a
// block are fibers on one OS thread, so a wait that spins or sleeps would keep the thread it waits
// for from ever running: there each unsuccessful poll yields to the block's other threads instead.
// Outside kernels it behaves as the toolkit's header does (spin, yield, then sleep with back-off).
#ifndef _LIBCUDACXX___THREAD_THREADING_SUPPORT_H
#define _LIBCUDACXX___THREAD_THREADING_SUPPORT_H

#include <cuda/std/detail/__config>

#if defined(_CCCL_IMPLICIT_SYSTEM_HEADER_GCC)
#  pragma GCC system_header
#endif

#include "VexaEmulation/KernelDeviceInterface.h"

#if !defined(_LIBCUDACXX_HAS_NO_THREADS)

#  include <cuda/std/chrono>

#  if defined(_LIBCUDACXX_HAS_THREAD_API_EXTERNAL)
#    include <cuda/std/__thread/threading_support_external.h>
#  endif

#  if defined(_LIBCUDACXX_HAS_THREAD_API_CUDA)
#    include <cuda/std/__thread/threading_support_cuda.h>
#  elif defined(_LIBCUDACXX_HAS_THREAD_API_PTHREAD)
#    include <cuda/std/__thread/threading_support_pthread.h>
#  else
#    error "The emulated device build expects libcu++'s pthread thread API"
#  endif

_CCCL_PUSH_MACROS

_LIBCUDACXX_BEGIN_NAMESPACE_STD

#  define _LIBCUDACXX_POLLING_COUNT 16

_LIBCUDACXX_HIDE_FROM_ABI void __cccl_thread_yield_processor()
{
  if (::VexaEmulation::Device::insideKernel())
  {
    ::VexaEmulation::Device::yieldThread();
    return;
  }
  __builtin_ia32_pause();
}

// The first poll comes before the clock is read: most waits inside kernels succeed at once, and
// reading the clock costs more than such a wait. An untimed wait inside a kernel never reads it.
template <class _Fn>
_LIBCUDACXX_HIDE_FROM_ABI bool __cccl_thread_poll_with_backoff(
  _Fn&& __f, _CUDA_VSTD::chrono::nanoseconds __max = _CUDA_VSTD::chrono::nanoseconds::zero())
{
  if (__f())
  {
    return true;
  }
  const bool __fiber = ::VexaEmulation::Device::insideKernel();
  if (__fiber && __max == _CUDA_VSTD::chrono::nanoseconds::zero())
  {
    do
    {
      ::VexaEmulation::Device::yieldThread();
    } while (!__f());
    return true;
  }
  _CUDA_VSTD::chrono::high_resolution_clock::time_point const __start =
    _CUDA_VSTD::chrono::high_resolution_clock::now();
  for (int __count = 0;;)
  {
    _CUDA_VSTD::chrono::high_resolution_clock::duration const __elapsed =
      _CUDA_VSTD::chrono::high_resolution_clock::now() - __start;
    if (__max != _CUDA_VSTD::chrono::nanoseconds::zero() && __max < __elapsed)
    {
      return false;
    }
    if (__fiber)
    {
      ::VexaEmulation::Device::yieldThread();
    }
    else if (__count < _LIBCUDACXX_POLLING_COUNT)
    {
      if (__count > (_LIBCUDACXX_POLLING_COUNT >> 1))
      {
        __builtin_ia32_pause();
      }
      __count += 1;
    }
    else
    {
      _CUDA_VSTD::chrono::nanoseconds const __step = __elapsed / 4;
      if (__step >= _CUDA_VSTD::chrono::milliseconds(1))
      {
        _CUDA_VSTD::__cccl_thread_sleep_for(_CUDA_VSTD::chrono::milliseconds(1));
      }
      else if (__step >= _CUDA_VSTD::chrono::microseconds(10))
      {
        _CUDA_VSTD::__cccl_thread_sleep_for(__step);
      }
      else
      {
        _CUDA_VSTD::__cccl_thread_yield();
      }
    }
    if (__f())
    {
      return true;
    }
  }
}

_LIBCUDACXX_END_NAMESPACE_STD

_CCCL_POP_MACROS

#endif // !_LIBCUDACXX_HAS_NO_THREADS

#endif // _LIBCUDACXX___THREAD_THREADING_SUPPORT_H
