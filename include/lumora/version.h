/* Lumora SDK: the version of these headers. lumora_version() returns the
 * library's own at run time; a host may compare the two to find a header
 * and a library of different releases. The build reads the version from
 * here, so this is the one place it is written. */
#ifndef LUMORA_VERSION_H
#define LUMORA_VERSION_H

#define LUMORA_VERSION_MAJOR 1
#define LUMORA_VERSION_MINOR 2
#define LUMORA_VERSION_PATCH 0
#define LUMORA_VERSION_STRING "1.2.0"

#endif /* LUMORA_VERSION_H */
