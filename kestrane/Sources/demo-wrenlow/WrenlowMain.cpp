#include "kestrane/Sources/demo-wrenlow/Launcher.h"

int main() { demo_wrenlow::Launcher::start(); }
