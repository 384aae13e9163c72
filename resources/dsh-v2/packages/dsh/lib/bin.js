#!/usr/bin/env node
// The agent shell. "dsh web [--port N] [--no-open]" serves the shell on the
// loopback for the desktop program, which shows its page and speaks its RPC.
// Its home folder comes from DSH_HOME.
// Only the account guard's check is imported before anything else runs: it
// starts when that module is evaluated, and the shell's own modules, which
// take longer to read and compile than the check takes to answer, load
// beside it. A static import of them would be read before any code ran.
import './startup_check.js';

await import('./shell.js');
