// Translation unit of the Farlink plug-in library: the symbols the plug-in
// host looks up are exported from here.
