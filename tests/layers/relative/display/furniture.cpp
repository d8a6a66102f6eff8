// A display file that reaches up into the server by a relative path: the
// compiler finds it beside the file, so only the layer check can refuse it.
#include "../server/pandel.h"
#include "platform/framework.h"
