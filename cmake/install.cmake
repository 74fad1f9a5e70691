# Install rules and packaging; filled in with the operations work.
