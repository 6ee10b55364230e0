#include "feedback/feedback.h"
