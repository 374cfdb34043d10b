/* The floor of every hand-off figure: a process that does nothing, spawned the same way. */
int main(void) { return 0; }
