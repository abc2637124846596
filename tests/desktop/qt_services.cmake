# Desktop suites of the Qt services.
