# Number text under a host locale with a decimal comma: a program of its own,
# since it changes the process locale. On POSIX it makes the locale with
# localedef (the locales package) or skips, saying why; on Windows it uses
# the system's German locale.
qx_add_test(locale_test locale_test.cpp LABELS values TIMEOUT 120)
