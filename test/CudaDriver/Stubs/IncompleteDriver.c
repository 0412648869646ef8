/* Stand-ins for the driver library that lack entry points, for the driver-table tests. Only the
   presence of the symbols matters: the tests never call them. */
int cuInit(void) { return 0; }
int cuDeviceGet(void) { return 0; }
int cuCtxGetCurrent(void) { return 0; }
int cuCtxSetCurrent(void) { return 0; }
int cuCtxGetDevice(void) { return 0; }
int cuDevicePrimaryCtxRetain(void) { return 0; }
int cuModuleLoadData(void) { return 0; }
int cuModuleGetFunction(void) { return 0; }
int cuModuleUnload(void) { return 0; }
int cuOccupancyMaxActiveBlocksPerMultiprocessor(void) { return 0; }
int cuLaunchKernel(void) { return 0; }
#ifndef VEXA_STUB_WITHOUT_LAUNCH_EX
int cuLaunchKernelEx(void) { return 0; }
#endif
#ifdef VEXA_STUB_UNVERSIONED_GRAPH_NAMES
int cuGraphKernelNodeGetParams(void) { return 0; }
int cuGraphExecKernelNodeSetParams(void) { return 0; }
#else
int cuGraphKernelNodeGetParams_v2(void) { return 0; }
int cuGraphExecKernelNodeSetParams_v2(void) { return 0; }
#endif
int cuGetErrorName(void) { return 0; }
int cuGetErrorString(void) { return 0; }
