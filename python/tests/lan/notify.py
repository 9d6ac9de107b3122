# SPDX-License-Identifier: MIT
"""On a host of the LAN: waits for an export of lan/tool/svc at the name
server of the network and prints the word; MARKER is created once the
interest is registered."""

import sys

import zel

marker = sys.argv[1]
ns = zel.NameServer(timeout=5)
word = ns.notify_on_export("lan", "tool", "svc", timeout=20, protocol=55,
                           registered=lambda port: open(marker, "w").close())
print(word)
sys.exit(0 if word == 55 else 1)
