// Holds the precompiled headers that the area libraries reuse.
