#include "kmod/weak_modules.h"
