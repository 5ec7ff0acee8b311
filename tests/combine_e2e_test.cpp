// Defines one zero-initialised global integer, with no tests or functions.
int placeholder;
