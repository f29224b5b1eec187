// Precompiled for every translation unit of the engine's libraries (see
// vexlordb_compile_fast in CMakeLists.txt): the standard and third-party
// headers that most of them include, nlohmann/json.hpp above all. A source
// still includes what it uses; this list only saves parsing it again.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
