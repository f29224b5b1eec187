// Access to binary resources compiled into the library (see
// core/src/<module>/resources.cmake). Each resource NAME provides the symbols
// vexlordb_res_NAME and vexlordb_res_NAME_end.

#ifndef VEXLORDB_BASE_RESOURCE_H_
#define VEXLORDB_BASE_RESOURCE_H_

#include <string_view>

#define VEXLORDB_DECLARE_RESOURCE(name)           \
  extern "C" const char vexlordb_res_##name[];     \
  extern "C" const char vexlordb_res_##name##_end[]

#define VEXLORDB_RESOURCE(name)                                   \
  std::string_view(vexlordb_res_##name,                            \
                   static_cast<size_t>(vexlordb_res_##name##_end - \
                                       vexlordb_res_##name))

#endif  // VEXLORDB_BASE_RESOURCE_H_
