// SPDX-License-Identifier: MIT
/* Puts, reads and watches patterns on the message board ("BB" of
 * zelMsgServer, started when none runs): a clause for (job ?n ?what) calls
 * this program back with every matching pattern put after it.
 *
 *   cc -std=c11 boardWatch.c $(pkg-config --cflags --libs zel-vync) */
#include <stdio.h>
#include <string.h>
#include <zel/vync.h>

static int seen;

/* A call-back of the clause: args is (PATTERN CLAUSE-ID ...). */
static void onMatch(VyncClient *client, VynValue args, void *data) {
  (void)client;
  (void)data;
  char text[256];
  vynSprint(vynCar(args), text, sizeof text);
  printf("watched: %s\n", text);
  seen++;
}

static VynValue parse(const char *text) {
  VynValue v = NULL;
  VynParseError err;
  vynParseErrorInit(&err, sizeof err);
  if (vynParse(text, strlen(text), &v, &err) != 0) fprintf(stderr, "boardWatch: %s\n", err.message);
  return v;
}

/* One blocking call of a board procedure; the reply goes to *reply. */
static int call(VyncClient *c, const char *procedure, VynValue args, VynValue *reply) {
  int rc = vyncCall(c, procedure, args, 10000, reply);
  vynFree(args);
  if (rc != VYNC_OK) fprintf(stderr, "boardWatch: %s: %s\n", procedure, vyncResultName(rc));
  return rc;
}

int main(void) {
  VyncConnectOptions options;
  vyncConnectOptionsInit(&options, sizeof options);
  options.toolName = "boardWatch";
  options.startProgram = "zelMsgServer";
  VyncClient *c = NULL;
  if (vyncConnect(&c, "zelMsgServer", "BB", "^v1\\.", &options) != VYNC_OK) {
    fprintf(stderr, "boardWatch: %s\n", vyncErrorText(NULL));
    return 1;
  }
  vyncDefineCallback(c, "onMatch", onMatch, NULL);

  /* regClauseId takes (CLAUSE nil PROCREF) and answers the clause's id. */
  VynValue id = NULL;
  VynValue reg = vynCons(parse("(job ?n ?what)"), vynCons(NULL, vynNCons(vynMakeProcRef("onMatch", 0))));
  if (call(c, "regClauseId", reg, &id) != VYNC_OK) return 1;
  printf("clause %d\n", vynGetInt(id));
  vynFree(id);

  /* put takes (PATTERN); read (QUERY) answers the first match, or nil. */
  if (call(c, "put", vynNCons(parse("(job 1 \"build\")")), NULL) != VYNC_OK) return 1;
  VynValue found = NULL;
  if (call(c, "read", vynNCons(parse("(job ?n ?what)")), &found) != VYNC_OK) return 1;
  char text[256];
  vynSprint(found, text, sizeof text);
  printf("read: %s\n", text);
  vynFree(found);

  /* The call-back may have come during the calls (then it is pending). */
  while (seen == 0) {
    if (vyncDispatch(c, 10000) != VYNC_OK) return 1;
  }
  if (call(c, "get", vynNCons(parse("(job 1 ?what)")), &found) != VYNC_OK) return 1;
  vynFree(found);
  vyncDisconnect(c);
  return 0;
}
