// The executable's entry: names the main thread and hands over to the library.
#include <pthread.h>

#include "lib/run_app.hpp"

int main(int argc, char** argv) {
    pthread_setname_np(pthread_self(), "main");
    tolvarin::lib::run_app(argc, argv);
}
