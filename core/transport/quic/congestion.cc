// The interface is header-only; this file gives the component its library.
#include "core/transport/quic/congestion.h"
