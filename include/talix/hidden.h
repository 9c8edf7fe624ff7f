// Included first in every stub source: all symbols become hidden, so the
// compiler reaches stub data relative to the program counter instead of
// through the GOT, which is not fixed up while the stub runs.
#pragma GCC visibility push(hidden)
