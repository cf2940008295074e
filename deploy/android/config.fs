# The group of /dev/sensorevent on Android: a vendor AID, from the OEM
# range. Add to the device's config.fs (TARGET_FS_CONFIG_GEN); Android
# names it vendor_sensorevent.
[AID_VENDOR_SENSOREVENT]
value:2900
