"""Data-rule tooling."""
