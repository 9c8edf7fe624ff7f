# Links the boot image (filled in with the image layout).
