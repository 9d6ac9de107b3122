// SPDX-License-Identifier: MIT
// zelbb's JSON form of a value.
#include "bbcli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cliJson.h"

// Writes a value as JSON text, calling itself for what a list holds. Nil, integers and strings map
// straight to JSON; the other types become an object whose key names the type, so the symbol a and
// the string "a" stay apart.
std::string bbcliJson(VynValue v) {
  switch (vynGetType(v)) {
    case VYN_NIL: return "null";
    case VYN_INT: return std::to_string(vynGetInt(v));
    case VYN_FLOAT: {
      double d = vynGetFloat(v);
      if (std::isnan(d)) return "{\"float\": \"nan\"}";
      if (std::isinf(d)) return d > 0 ? "{\"float\": \"inf\"}" : "{\"float\": \"-inf\"}";
      char text[40];
      // The shortest form that reads back to the same double.
      for (int digits = 15; digits <= 17; ++digits) {
        // 0.1 reads back at 15 digits, 0.1 + 0.2 only at 17; 17 are enough for any finite double,
        // so the last text is exact.
        snprintf(text, sizeof text, "%.*g", digits, d);
        if (strtod(text, nullptr) == d) break;
      }
      return std::string("{\"float\": ") + text + "}";
    }
    case VYN_STRING: return cliJsonString(std::string(vynGetString(v), vynGetStringLength(v)));
    case VYN_SYMBOL: {
      const char *name = vynGetPname(v);
      return std::string(name[0] == '?' ? "{\"variable\": " : "{\"symbol\": ") + cliJsonString(name) + "}";
    }
    case VYN_PROCREF:
      return "{\"proc\": " + cliJsonString(vynGetProcName(v)) +
             ", \"client\": " + std::to_string(vynGetProcClient(v)) + "}";
    case VYN_PROCEDURE: return "{\"procedure\": " + cliJsonString(vynGetProcName(v)) + "}";
    case VYN_CONS: {
      std::string items = "[";
      VynValue at = v;
      for (bool firstItem = true; vynGetType(at) == VYN_CONS; at = vynCdr(at), firstItem = false)
        items += (firstItem ? "" : ", ") + bbcliJson(vynCar(at));
      items += "]";
      // A proper list ends in nil; (1 2 . 3) stops at 3 and gives {"list": [1, 2], "tail": 3}.
      if (vynNull(at)) return items;
      return "{\"list\": " + items + ", \"tail\": " + bbcliJson(at) + "}";
    }
    default: return "null";
  }
}
