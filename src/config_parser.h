// Reading the configuration file into the records of config.h.
#ifndef KELMO_CONFIG_PARSER_H
#define KELMO_CONFIG_PARSER_H

extern const char *config_file;  // default "/usr/local/etc/kelmo.conf", option -c
extern int config_line;          // line of the scanner, from 1

// 0 when the file was opened and parsed, -1 when it cannot be opened. A
// syntax error or a second default section is logged and ends the process
// (status 1); a read or memory failure of the scanner ends it with status 2.
int config_read(void);

#endif
