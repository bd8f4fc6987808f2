// Forwarding of arguments to the task service.
