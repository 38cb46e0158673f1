#include "tests/conversation/conversation_support.h"
