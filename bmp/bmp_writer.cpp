#include "image/coder.h"
