// SPDX-License-Identifier: MIT
// Matching records: names under the registry's rule, versions by pattern.
#include <cctype>
#include <cstring>

#include "nameserver.h"
#include "re.h"
#include "smnRegistryInternal.h"

using namespace smnRegistry;

bool smnFieldEqual(const char *a, const char *b) {
  if (!*a || !*b) return !*a && !*b;
  return tolower(static_cast<unsigned char>(*a)) == tolower(static_cast<unsigned char>(*b)) &&
         strcmp(a + 1, b + 1) == 0;
}

bool rexMatch(const char *pattern, const char *subject, ReBudget *budget) {
  // An empty pattern would silently reuse whatever program an earlier
  // request compiled; here it means "any version".
  if (!pattern || !*pattern) return true;
  if (re_compile(pattern)) {
    smnError("\nssman: rexMatch failed\n");
    return false;
  }
  return re_exec_shared(subject, budget) == 1;
}

bool rexMatch(const char *pattern, const char *subject) {
  ReBudget own;
  return rexMatch(pattern, subject, &own);
}

bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern, ReBudget *budget) {
  return sameNamesAs(tuple, pattern->ssn.c_str(), pattern->tln.c_str(), pattern->svn.c_str()) &&
         rexMatch(pattern->svv.c_str(), tuple->svv.c_str(), budget);
}

bool smnTupleMatch(const Tuple *tuple, const Tuple *pattern) {
  ReBudget own;
  return smnTupleMatch(tuple, pattern, &own);
}
