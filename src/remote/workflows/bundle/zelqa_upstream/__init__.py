"""The chromatin workflows' own upstream pipeline."""
