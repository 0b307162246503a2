#pragma once
// The input service's module. The settings store lives in settings_store.hpp and is
// re-exported here.

#include "input/settings/settings_store.hpp"
