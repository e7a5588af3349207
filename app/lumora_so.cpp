// liblumora.so is lumora_core linked whole; the version script (exports.map)
// keeps the four functions of lumora/lumora.h as its only exported symbols.
#include "lumora/lumora.h"
