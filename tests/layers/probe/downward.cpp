// Built as a file of display/: the layers below it and its own are found.
#include "display/window.h"
#include "platform/framework.h"
#include "system/settings.h"
