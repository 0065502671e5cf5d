#include "vantor/doc.h"
