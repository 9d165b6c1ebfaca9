// Keeps a target buildable while its folder has no source yet.
