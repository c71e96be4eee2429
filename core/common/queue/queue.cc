// The queue is a template; this file only proves that the header stands alone.
#include "core/common/queue/queue.h"
