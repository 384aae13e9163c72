// Loaded with "--require" before the shell itself: takes the recovery
// management token while it is certainly in the environment and leaves it in
// one process-wide slot for the recovery plug-in. Without this file the
// plug-in refuses every management request.
'use strict';

const slot = Symbol.for('kavrel.auto-recovery');
globalThis[slot] = Object.freeze({ managementToken: process.env.ZELQA_RECOVERY_MANAGEMENT_TOKEN ?? '' });
