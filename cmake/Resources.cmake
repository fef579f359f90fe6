# Embedding of resource files (fonts) as constant byte arrays; filled in with the UI kit.
