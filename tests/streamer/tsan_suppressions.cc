// ThreadSanitizer cannot see the synchronisation inside libzmq, which is not
// built with it (its lock-free pipes hand messages between our threads and
// its I/O thread). Races reported with libzmq on a stack are not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libzmq.so\n"
         "called_from_lib:libzmq.so\n";
}
