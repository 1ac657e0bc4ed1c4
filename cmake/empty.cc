// Placeholder so that an archive or the shared library has at least one object.
