// SPDX-License-Identifier: MIT
// FIFOs planted at the names of the servers' debug logs, the library trace
// and a dump file: opening one for writing would wait for a reader that
// never comes, so a server that does must still answer afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "attack.h"
#include "soakRaw.h"

namespace {

// One request to the name server, sent whole and left to it.
bool sendNameServer(const std::string &bytes) {
  int fd = soak::connectTo(NSP_DEFAULT_PORT);
  if (fd < 0) return false;
  soak::sendAll(fd, bytes);
  close(fd);
  return true;
}

std::string xdrString(const std::string &s) {
  std::string out;
  soak::be32(&out, static_cast<uint32_t>(s.size()));
  out += s;
  out.append((4 - s.size() % 4) % 4, '\0');
  return out;
}

bool nameServerAnswers() {
  NscEndpoint ep;
  ep.timeoutMs = 10000;
  std::string version;
  return nscServerVersion(ep, &version) == NSC_OK;
}

bool boardAnswers(VyncClient *c, const char *proc) {
  VynValue reply = nullptr;
  int rc = vyncCall(c, proc, nullptr, 10000, &reply);  // no arguments: nil
  vynFree(reply);
  return rc == VYNC_OK;
}

}  // namespace

SOAK_ATTACK(plantedFifos, "files: FIFOs at the log, trace and dump names", 90) {
  // The name server's dump lands in its working directory: ours, here.
  if (chdir(w.dir.c_str()) != 0) return "cannot enter the scenario's folder";
  if (!w.startBoard()) return "the board did not start";
  const std::string ms = std::to_string(w.msPid);
  for (const std::string &name :
       {"zelNameServer_" + std::to_string(w.nsPid) + ".log", "zelBB_" + w.session + "_" + ms + ".log",
        "vynBB_" + w.session + "_" + ms + ".log", std::string("dump.fifo")}) {
    if (mkfifo((w.dir + "/" + name).c_str(), 0600) != 0) return "cannot plant " + name;
  }

  std::string debug = soak::nsHeader(NSP_REQ_DEBUG, 4);
  soak::be32(&debug, 1);
  std::string info = xdrString("dump.fifo");
  info = soak::nsHeader(NSP_REQ_INFO, static_cast<int32_t>(info.size())) + info;
  if (!sendNameServer(debug) || !sendNameServer(info)) return "cannot reach the name server";
  bool nsOk = nameServerAnswers();
  w.figure("name server after debug and info on FIFOs", nsOk ? "answers" : "frozen");

  // The board leaves with its last client, so one client stays throughout
  // and a second one, connected afterwards, asks the innocent question.
  VyncClient *caller = w.connect("files", 10000);
  if (!caller) return "could not connect to the board";
  bool debugOk = boardAnswers(caller, "debug");
  VyncClient *innocent = w.connect("innocent", 10000);
  bool boardOk = innocent && boardAnswers(innocent, "getExitTimeout");
  if (innocent) vyncDisconnect(innocent);
  vyncDisconnect(caller);
  w.figure("board debug on FIFOs", debugOk ? "answered" : "no answer");
  w.figure("board afterwards", boardOk ? "answers" : "frozen");

  if (!nsOk) return "the name server stopped answering after opening a planted FIFO";
  if (!debugOk || !boardOk) return "the board stopped answering after opening a planted FIFO";
  return "";
}

// Dumps over a registry of long names, appended to one file: the file stops
// at its bound with a last line saying so (the bound lowered here so that
// five hundred registrations exceed it in the first dump).
SOAK_ATTACK(dumpBound, "files: dumps of a large registry stop at the bound", 90) {
  const long long bound = 1 << 20;
  setenv("ZEL_NS_DUMP_MAX_BYTES", std::to_string(bound).c_str(), 1);
  if (chdir(w.dir.c_str()) != 0) return "cannot enter the scenario's folder";
  if (!w.startNameServer()) return "the name server did not start";
  const std::string longName(900, 'n');
  int sent = 0;
  for (int i = 0; i < 500; ++i) {
    std::string body = xdrString(longName) + xdrString(longName) + xdrString("svc" + std::to_string(i)) +
                       xdrString(longName) + xdrString("h");
    soak::be32(&body, 1);           // port
    soak::be32(&body, 100000 + i);  // pid
    soak::be32(&body, 0);           // protocol
    if (sendNameServer(soak::nsHeader(NSP_REQ_EXPORT, static_cast<int32_t>(body.size())) + body)) ++sent;
  }
  std::string info = xdrString("dump.txt");
  info = soak::nsHeader(NSP_REQ_INFO, static_cast<int32_t>(info.size())) + info;
  for (int i = 0; i < 3; ++i)
    if (!sendNameServer(info)) return "cannot reach the name server";
  if (!nameServerAnswers()) return "the name server stopped answering";  // all requests handled

  // Dumps land in the server's own folder under its temporary one.
  const std::string path = w.dir + "/zelNameServer_dumps_" + std::to_string(geteuid()) + "/dump.txt";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "no dump was written";
  FILE *dump = fopen(path.c_str(), "r");
  std::string last;
  char line[8192];
  while (dump && fgets(line, sizeof line, dump)) last = line;
  if (dump) fclose(dump);
  w.figure("registrations sent", std::to_string(sent));
  w.figure("dump file", std::to_string(st.st_size) + " bytes, bound " + std::to_string(bound));
  if (st.st_size > bound) return "the dump file grew past its bound";
  bool cut = last.find("dump cut here") != std::string::npos;
  bool whole = last.compare(0, 10, "++++++++++") == 0;
  if (!cut && !whole) return "the dump file ends in the middle of a dump";
  w.figure("last line", cut ? "says the dump was cut" : "ends a whole dump");
  return "";
}
