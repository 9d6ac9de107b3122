// SPDX-License-Identifier: MIT
/* Exports the service "greeter" (tool "zelExample", version v1.0) through
 * the name server, starting the name server when none runs, and serves it
 * from the event loop until a client that looked it up says "quit".
 *
 *   cc -std=c11 exportService.c $(pkg-config --cflags --libs zel-vync) */
#include <stdio.h>
#include <zel/kel.h>
#include <zel/vync.h>

/* hello NAME: answers the text "hello, NAME". */
static int hello(int argc, VynValue argv[]) {
  char text[200];
  const char *name = argc > 1 && vynStringp(argv[1]) ? vynGetString(argv[1]) : "nobody";
  snprintf(text, sizeof text, "hello, %s", name);
  vynSetRetVal(vynMakeString(text));
  return 0;
}

/* quit: the event loop returns once this call is done. */
static int quit(int argc, VynValue argv[]) {
  (void)argc;
  (void)argv;
  kelQuit();
  return 0;
}

int main(int argc, char **argv) {
  if (vyncInit(&argc, argv) != 0) return 2;
  /* Counts and signatures include argv[0], the caller's id (x). */
  VynValue procedures = vynCons(vynDefineProcedure("hello", hello, 2, 2, "xg"),
                                vynNCons(vynDefineProcedure("quit", quit, 1, 1, "x")));
  VynServiceHandle service = vynExportService("zelExample", "greeter", "v1.0", procedures, NULL);
  if (service == NULL) return 2; /* the error hook has said why on stderr */
  printf("exported greeter v1.0 on port %d\n", vynServicePort(service));
  fflush(stdout);
  int rc = kelMainLoop();
  vynClose(service);
  vyncExit();
  printf("served, loop ended with %d\n", rc);
  return rc == 0 ? 0 : 1;
}
