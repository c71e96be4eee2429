// The list is a template; this file only proves that the header stands alone.
#include "core/common/generics/list/list.h"
