"""Helpers the tests share: one application folder driven through the command line, the databases
of the back-end suite, and the reliability tests' start-up hooks."""
