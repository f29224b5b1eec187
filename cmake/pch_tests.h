// Precompiled for every translation unit of the C++ test binaries: the
// libraries' list and GoogleTest.
#include "pch_library.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
