// The shared real limit of one wait, as in the program's own tests: a busy machine makes a wait
// slow, not red; a hang still fails by the wait's name.
export const REAL_LIMIT_MS = 60_000;

// A test makes several waits; as the window tests, it may take ten of them.
export const TEST_LIMIT_MS = 10 * REAL_LIMIT_MS;
