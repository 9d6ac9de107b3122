// SPDX-License-Identifier: MIT
/* Waits for the service "greeter" of exportService.c through the name
 * server (a lookup, and a notify-on-export request for the case that it is
 * not there yet), calls its procedure "hello" over vync, then tells it to
 * quit.
 *
 *   cc -std=c11 findService.c $(pkg-config --cflags --libs zel-nsclient zel-vync) */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <unistd.h>
#include <zel/nsclient.h>
#include <zel/vync.h>

static int fail(const char *what, int status) {
  fprintf(stderr, "findService: %s: %s\n", what, nscStatusText(status));
  return 1;
}

int main(void) {
  NscRecord query;
  nscRecordInit(&query, sizeof query);
  query.ssn = vynDefaultSessionName();
  query.tln = "zelExample";
  query.svn = "greeter";
  query.svv = "^v1\\."; /* a regular expression over the version */

  /* Ask to be told first, so an export between the lookup and the wait is
   * not missed. The name server sends the protocol word to our port; 7 is
   * told apart from its liveness probes (42). */
  char address[64];
  int fd = -1;
  uint16_t port = 0;
  int rc = nscHostAddress(address, sizeof address);
  if (rc != NSC_OK) return fail("host address", rc);
  if ((rc = nscOpenNotifyPort(0, &fd, &port)) != NSC_OK) return fail("notify port", rc);
  NscRecord interest = query;
  char host[256];
  if ((rc = nscHostName(host, sizeof host)) != NSC_OK) return fail("host name", rc);
  interest.svh = host;
  interest.hostAddr = address;
  interest.port = port;
  interest.pid = (int32_t)getpid();
  interest.protocol = 7;
  if ((rc = nscRequestNotify(NULL, &interest)) != NSC_OK) return fail("notify request", rc);
  printf("waiting for greeter\n");
  fflush(stdout);

  NscRecordList *found = NULL;
  rc = nscFindService(NULL, &query, NSC_LOOKUP_CHECK_PORT, &found);
  if (rc == NSC_NOT_FOUND) {
    uint32_t word = 0;
    rc = nscAwaitNotify(fd, 20000, 1, NULL, &word);
    if (rc != NSC_OK) return fail("waiting", rc);
    rc = nscFindService(NULL, &query, 0, &found);
  }
  close(fd);
  if (rc != NSC_OK) return fail("lookup", rc);
  const NscRecord *r = nscRecordAt(found, 0);
  printf("found %s %s %s on port %u\n", r->tln, r->svn, r->svv, (unsigned)r->port);

  VyncClient *client = NULL;
  rc = vyncConnectTo(&client, "127.0.0.1", r->port, NULL);
  nscFreeRecords(found);
  if (rc != VYNC_OK) {
    fprintf(stderr, "findService: connect: %s\n", vyncErrorText(NULL));
    return 1;
  }
  VynValue args = vynNCons(vynMakeString("example"));
  VynValue reply = NULL;
  rc = vyncCall(client, "hello", args, 10000, &reply);
  vynFree(args);
  if (rc != VYNC_OK) {
    fprintf(stderr, "findService: hello: %s\n", vyncResultName(rc));
    return 1;
  }
  printf("reply: %s\n", vynGetString(reply));
  vynFree(reply);
  vyncSend(client, "quit", NULL);
  vyncDisconnect(client);
  return 0;
}
