#pragma once

// Everything a test of the windows may want. A test of a lower layer includes only its own
// layer's header from tests/support/, so that it builds and links without the windows.
#include "tests/support/CatalogueSupport.h"
#include "tests/support/CoreSupport.h"
#include "tests/support/PictureSupport.h"
#include "tests/support/WindowSupport.h"
