#include "driver.hpp"
#include <gtest/gtest.h>
