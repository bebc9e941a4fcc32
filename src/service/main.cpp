/*
 * Runs the service and returns runService's result as exit status.
 */
#include "service/startup.hpp"

int main() { return tavo::service::runService(); }
