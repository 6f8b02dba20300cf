/*
 * Entry point: passes the arguments to serverMain and returns its result.
 */
#include "server/server_main.h"

int main(int argc, char** argv) { return tavlink::serverMain(argc, argv); }
