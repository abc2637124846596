# Desktop suites of the Qt shell.
