#include "shell/wuzo/line_editor.h"
