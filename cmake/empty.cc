// Placeholder for an object library without sources yet.
