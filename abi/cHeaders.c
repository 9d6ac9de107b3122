// SPDX-License-Identifier: MIT
/* The installed headers compile as C on their own: built with -std=c11
 * -pedantic -Werror, so a C++-only construct in any of them fails the build. */
#include "kel.h"
#include "nsclient.h"
#include "vync.h"
#include "zelCommon.h"

int zelCHeadersCheck(void);
int zelCHeadersCheck(void) {
  return VYN_VERSION_MAJOR + KEL_VERSION_MAJOR + NSC_VERSION_MAJOR + ZEL_COMMON_VERSION_MAJOR;
}
