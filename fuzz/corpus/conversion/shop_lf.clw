  PROGRAM
  MAP
  END

Customer             FILE,DRIVER('Clarion'),PRE(CUS),CREATE,THREAD
CustomerNumberKey        KEY(CUS:Number),NOCASE,OPT
Record                   RECORD,PRE()
Number                      LONG
ShippingAddressLine1        STRING(40)
Remark::Old                 STRING(10)
                         END
                     END   


Supplier             FILE,DRIVER('Clarion'),PRE(SUP)
SupplierNameKey          KEY(SUP:Name),DUP,NOCASE
Record                   RECORD,PRE()
Name                        STRING(30)
                         END
                     END

Orders               FILE,DRIVER('Clarion'),PRE(ORD),CREATE,RECLAIM,THREAD
OrderNumberKey           KEY(ORD:Number),NOCASE,OPT,PRIMARY
OrderCustomerKey         KEY(ORD:Customer,ORD:OrderDate),DUP,NOCASE
Record                   RECORD,PRE()
Number                      LONG
Customer                    LONG
OrderDate                   LONG
Total                       DECIMAL(9,2)
DeliveryInstructions        STRING(60)
                         END
                     END

Archive              FILE,DRIVER('ASCII'),PRE(ARC)
Record                   RECORD,PRE()
Line                        STRING(80)
                         END
                     END

Invoice              FILE,DRIVER('Clarion'),PRE(INV),CREATE
InvoiceNumberKey         KEY(INV:Number),NOCASE,OPT
Record                   RECORD,PRE()
Number                      LONG
Amount                      DECIMAL(9,2)
                         END
                     END

  CODE
  OPEN(Customer)
  OPEN(Supplier)
  OPEN(Orders)
